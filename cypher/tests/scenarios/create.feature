Feature: CREATE

  Scenario: An empty node
    Given an empty graph
    When executing query:
      """
      CREATE ()
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes | 1 |

  Scenario: A node with labels and properties
    Given an empty graph
    When executing query:
      """
      CREATE (:A:B {x: 1, y: 'two'})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 2 |
      | +properties | 2 |

  Scenario: Null properties are not stored
    Given an empty graph
    When executing query:
      """
      CREATE ({x: null, y: 1})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +properties | 1 |

  Scenario: Several nodes and relationships in one pattern
    Given an empty graph
    When executing query:
      """
      CREATE (a:P {name: 'a'})-[:KNOWS {since: 2020}]->(b:P {name: 'b'})<-[:LIKES]-(c), (c)-[:SELF]->(c)
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 3 |
      | +relationships | 3 |
      | +labels        | 1 |
      | +properties    | 3 |

  Scenario: Property values from parameters, lists and temporal values
    Given an empty graph
    And parameters are:
      | name | 'ann'     |
      | tags | ['x', 'y'] |
    When executing query:
      """
      CREATE ({name: $name, tags: $tags, born: date('2024-03-05'), nested: [1, null, [2, 3]]})
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +properties | 4 |

  Scenario: Creating on top of an existing graph
    Given an empty graph
    And having executed:
      """
      CREATE (:A), (:A)
      """
    When executing query:
      """
      CREATE (:A)-[:T]->(:B)
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +labels        | 1 |

  Scenario: A failing property expression creates nothing
    Given an empty graph
    When executing query:
      """
      CREATE (a:A {x: 1}), (b:B {y: 1 / 0})
      """
    Then a ArithmeticError should be raised at runtime: DivisionByZero
    And no side effects

  Scenario: A map inside a property map is stored as a map
    Given an empty graph
    When executing query:
      """
      CREATE (a {x: 1})-[:T {m: {k: 1}}]->(b)
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +properties    | 2 |
