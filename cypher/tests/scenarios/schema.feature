Feature: Schema commands, SHOW INDEXES and SHOW CONSTRAINTS

  Scenario: Nothing to show gives no rows
    Given an empty graph
    When executing query:
      """
      SHOW INDEXES
      """
    Then the result should be empty

  Scenario: No constraints gives no rows
    Given an empty graph
    When executing query:
      """
      SHOW CONSTRAINTS
      """
    Then the result should be empty

  Scenario: Node indexes come before relationship indexes
    Given an empty graph
    And having executed:
      """
      CREATE EDGE INDEX ON :KNOWS(since)
      """
    And having executed:
      """
      CREATE EDGE INDEX ON :KNOWS
      """
    And having executed:
      """
      CREATE INDEX person_name FOR (n:Person) ON (n.name)
      """
    When executing query:
      """
      SHOW INDEXES
      """
    Then the result should be, in order:
      | name               | type     | entityType     | labelsOrTypes | properties |
      | 'person_name'      | 'BTREE'  | 'NODE'         | 'Person'      | 'name'     |
      | 'eidx_KNOWS_since' | 'BTREE'  | 'RELATIONSHIP' | 'KNOWS'       | 'since'    |
      | 'eidx_KNOWS'       | 'LOOKUP' | 'RELATIONSHIP' | 'KNOWS'       | '-'        |

  Scenario: Constraints list their kind, label and property as strings
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT c1 FOR (p:Person) REQUIRE p.email IS UNIQUE
      """
    And having executed:
      """
      CREATE CONSTRAINT c2 FOR (p:Person) REQUIRE p.name IS NOT NULL
      """
    When executing query:
      """
      SHOW CONSTRAINTS
      """
    Then the result should be, in order:
      | name | type       | entityType | labelsOrTypes | properties |
      | 'c1' | 'UNIQUE'   | 'NODE'     | 'Person'      | 'email'    |
      | 'c2' | 'NOT NULL' | 'NODE'     | 'Person'      | 'name'     |

  Scenario: A dropped index is no longer shown
    Given an empty graph
    And having executed:
      """
      CREATE INDEX i1 FOR (n:A) ON (n.x)
      """
    And having executed:
      """
      DROP INDEX i1
      """
    When executing query:
      """
      SHOW INDEXES
      """
    Then the result should be empty

  Scenario: Creating the same index twice fails the second time
    Given an empty graph
    And having executed:
      """
      CREATE INDEX i1 FOR (n:A) ON (n.x)
      """
    When executing query:
      """
      CREATE INDEX i2 FOR (n:A) ON (n.x)
      """
    Then a StorageError should be raised at runtime: IndexAlreadyExists

  Scenario: IF NOT EXISTS makes creating an index again do nothing
    Given an empty graph
    And having executed:
      """
      CREATE INDEX i1 IF NOT EXISTS FOR (n:A) ON (n.x)
      """
    And having executed:
      """
      CREATE INDEX i1 IF NOT EXISTS FOR (n:A) ON (n.x)
      """
    And having executed:
      """
      CREATE INDEX i2 IF NOT EXISTS FOR (n:A) ON (n.x)
      """
    And having executed:
      """
      CREATE INDEX i1 IF NOT EXISTS FOR (n:B) ON (n.z)
      """
    When executing query:
      """
      SHOW INDEXES
      """
    Then the result should be, in order:
      | name | type    | entityType | labelsOrTypes | properties |
      | 'i1' | 'BTREE' | 'NODE'     | 'A'           | 'x'        |

  Scenario: IF NOT EXISTS and IF EXISTS make constraint changes that find their work done do nothing
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT c1 IF NOT EXISTS FOR (p:A) REQUIRE p.y IS UNIQUE
      """
    And having executed:
      """
      CREATE CONSTRAINT c1 IF NOT EXISTS FOR (p:A) REQUIRE p.y IS UNIQUE
      """
    And having executed:
      """
      CREATE CONSTRAINT c2 IF NOT EXISTS FOR (p:A) REQUIRE p.y IS UNIQUE
      """
    And having executed:
      """
      CREATE CONSTRAINT c3 IF NOT EXISTS FOR (p:A) REQUIRE p.y IS NOT NULL
      """
    And having executed:
      """
      DROP CONSTRAINT absent IF EXISTS
      """
    And having executed:
      """
      CREATE CONSTRAINT c4 FOR (p:A) REQUIRE p.w IS UNIQUE
      """
    And having executed:
      """
      DROP CONSTRAINT c4 IF EXISTS
      """
    And having executed:
      """
      DROP CONSTRAINT c4 IF EXISTS
      """
    When executing query:
      """
      SHOW CONSTRAINTS
      """
    Then the result should be, in order:
      | name | type       | entityType | labelsOrTypes | properties |
      | 'c1' | 'UNIQUE'   | 'NODE'     | 'A'           | 'y'        |
      | 'c3' | 'NOT NULL' | 'NODE'     | 'A'           | 'y'        |

  Scenario: Without IF NOT EXISTS a second constraint of the same name fails
    Given an empty graph
    And having executed:
      """
      CREATE CONSTRAINT c1 FOR (p:A) REQUIRE p.y IS UNIQUE
      """
    When executing query:
      """
      CREATE CONSTRAINT c1 FOR (p:B) REQUIRE p.y IS UNIQUE
      """
    Then a ConstraintValidationFailed should be raised at runtime: *

  Scenario: ANALYZE GRAPH gives no rows
    Given an empty graph
    When executing query:
      """
      ANALYZE GRAPH
      """
    Then the result should be empty
